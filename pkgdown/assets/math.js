/* Typesets the formulas of the help pages and articles with KaTeX: inline
   \( ... \), displayed $$ ... $$ and \[ ... \]. A formula KaTeX cannot read
   is left as its TeX source (and logged as a warning, not an error). */
document.addEventListener("DOMContentLoaded", function() {
  if (typeof renderMathInElement !== "function") return;
  renderMathInElement(document.body, {
    delimiters: [
      {left: "$$", right: "$$", display: true},
      {left: "\\[", right: "\\]", display: true},
      {left: "\\(", right: "\\)", display: false}
    ],
    ignoredTags: ["script", "noscript", "style", "textarea", "pre", "code", "option"],
    throwOnError: false,
    errorCallback: function(msg, err) { console.warn(msg, err); }
  });
});
