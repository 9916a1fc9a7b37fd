/* The "On this page" list of a page's sections, built from its headings:
   the Toc.init() that pkgdown.js calls (the interface of bootstrap-toc).
   Headings of the first level found become the top level of the list; each
   deeper heading goes under the nearest heading above it. Headings marked
   data-toc-skip and headings without text are left out; a heading without an
   id gets one from its text (or, without text, from its position). */
(function(window) {
  "use strict";

  function slug(text) {
    return text.toLowerCase().trim()
      .replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "") || "section";
  }

  function headingId(el, used) {
    if (el.id) return el.id;
    /* pkgdown wraps a section in <div class="section level2" id="..."> */
    var parent = el.parentElement;
    if (parent && parent.id && parent.firstElementChild === el &&
        /\bsection\b/.test(parent.className)) return parent.id;
    var base = slug(el.textContent), id = base, k = 1;
    while (used[id] || document.getElementById(id)) id = base + "-" + (k++);
    el.id = id;
    return id;
  }

  function headingText(el) {
    var clone = el.cloneNode(true);
    /* the anchor link pkgdown adds to every heading has no text of its own */
    Array.prototype.forEach.call(clone.querySelectorAll(".anchor, small"), function(x) {
      x.remove();
    });
    return clone.textContent.trim();
  }

  var Toc = {
    init: function(opts) {
      var $nav = opts.$nav, $scope = opts.$scope;
      if (!$nav || !$nav.length || !$scope) return;
      var used = {};
      var headings = $scope.toArray().filter(function(el) {
        return !el.hasAttribute("data-toc-skip") && headingText(el) !== "";
      });
      if (!headings.length) return;
      var top = document.createElement("ul");
      top.className = "nav nav-pills flex-column";
      /* stack of [level, list] pairs: the list that takes the next heading */
      var stack = [[0, top]];
      headings.forEach(function(el) {
        var level = parseInt(el.tagName.substring(1), 10);
        while (stack.length > 1 && stack[stack.length - 1][0] >= level) stack.pop();
        var list = stack[stack.length - 1][1];
        var li = document.createElement("li");
        li.className = "nav-item";
        var a = document.createElement("a");
        a.className = "nav-link";
        var id = headingId(el, used);
        used[id] = true;
        a.href = "#" + id;
        a.textContent = headingText(el);
        li.appendChild(a);
        list.appendChild(li);
        var sub = document.createElement("ul");
        sub.className = "nav nav-pills flex-column";
        li.appendChild(sub);
        stack.push([level, sub]);
      });
      /* drop the empty sub-lists */
      Array.prototype.forEach.call(top.querySelectorAll("ul"), function(ul) {
        if (!ul.children.length) ul.remove();
      });
      $nav.append(top);
    }
  };

  window.Toc = Toc;
})(window);
