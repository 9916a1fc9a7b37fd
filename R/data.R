#' Pebble compositions of glacial tills
#'
#' The composition by weight of the pebbles in 92 samples of glacial tills,
#' split into four types, with the number of pebbles counted in each sample.
#' Exact zeros are common: crystalline pebbles are absent from 12 samples,
#' miscellaneous ones from 36. The geologist's question is whether the
#' composition is related to the abundance of pebbles (the total count).
#'
#' The compositions were recorded as percentages whose sums range from 84.1 to
#' 110.9 because of rounding and recording errors. Here every row is closed:
#' the four parts are the recorded percentages divided by their sum, so they
#' are proportions summing to one; the recorded sum is kept in `percent`.
#'
#' @format A data frame with 92 rows and 6 columns:
#' \describe{
#'   \item{redsandstone, graysandstone, crystalline, misc}{proportions by
#'     weight of red sandstone, gray sandstone, crystalline and miscellaneous
#'     pebbles (closed, rows sum to one);}
#'   \item{percent}{the sum of the four percentages as recorded;}
#'   \item{Count}{the total number of pebbles counted in the sample.}
#' }
#' @source J. Aitchison (1986), *The Statistical Analysis of Compositional
#'   Data*, Chapman and Hall, London, Data 18 (file GLACIAL.DAT of his CODA
#'   software), as distributed in the R package compositions under the GNU
#'   General Public License, version 2 or later (GPL (>= 2)). The copy here
#'   is distributed under the same licence.
#' @examples
#' parts <- c("redsandstone", "graysandstone", "crystalline", "misc")
#' colSums(glacial[parts] == 0)
#' fit <- zadr(cbind(redsandstone, graysandstone, crystalline, misc) ~ log(Count),
#'             data = glacial)
#' summary(fit)
"glacial"

#' Special payments by kind of employment in five Austrian industries
#'
#' Monthly special payments in five industries of Austria, January 2004 to
#' November 2012, split by the kind of employment of the recipients. Three of
#' the five parts have exact zeros: payments to trainees in trade in 99 rows,
#' to home workers in 464 rows and to trainees in commerce in 51 rows. In three of the industries
#' (NACE 24, 35 and 36) home workers receive nothing in any month, so a model
#' with the industry as a covariate cannot estimate their share there.
#'
#' The parts were recorded as amounts; here they are closed to proportions of
#' their sum (which differs slightly from the recorded total `spay`).
#'
#' @format A data frame with 535 rows and 10 columns:
#' \describe{
#'   \item{nace}{industry, a factor of NACE 2-digit codes (10, 17, 24, 35,
#'     36);}
#'   \item{year, month}{the month of the payments;}
#'   \item{localunit}{the number of local units of the industry, as
#'     recorded in the source;}
#'   \item{spay}{the total special payments as recorded;}
#'   \item{spay_wc, spay_bc, spay_traintrade, spay_home, spay_traincomm}{the
#'     shares of white-collar workers, blue-collar workers, trainees in trade,
#'     home workers and trainees in commerce (closed, rows sum to one).}
#' }
#' @source Distributed in the R package robCompositions under the GNU General
#'   Public License, version 2 or later (GPL (>= 2)); the copy here is
#'   distributed under the same licence.
#' @examples
#' parts <- c("spay_wc", "spay_bc", "spay_traintrade", "spay_home", "spay_traincomm")
#' colSums(payments[parts] == 0)
#' table(payments$nace, payments$spay_home > 0)
#' fit <- zad_mle(payments[payments$nace == "17", parts])
#' fit
"payments"

#' Oribatid mites in the peat moss of a lake shore
#'
#' The counts of 35 taxa of oribatid mites in 70 cores of Sphagnum moss and
#' peat taken around a bog lake (Lac Geai, Quebec), closed to proportions,
#' with the environment of each core. Species data of this kind are wide and
#' sparse: 57% of the proportions are exact zeros, eight taxa occur in
#' fewer than twelve cores, and nearly every core has a zero pattern of its
#' own.
#'
#' The compositions were recorded as counts; here every row is divided by
#' its sum, the number of mites counted in the core, kept in `count`.
#'
#' @format A data frame with 70 rows and 9 columns:
#' \describe{
#'   \item{SubsDens}{substrate density (g/L, dry matter);}
#'   \item{WatrCont}{water content of the substrate (g/L);}
#'   \item{Substrate}{the substrate, a factor with 7 levels (Sphagnum
#'     groups 1 to 4, litter, bare peat, interface);}
#'   \item{Shrub}{shrub density, a factor with levels None, Few and Many;}
#'   \item{Topo}{microtopography, Blanket or Hummock;}
#'   \item{x, y}{the position of the core on the sampling grid (m);}
#'   \item{count}{the number of mites counted in the core;}
#'   \item{Y}{a matrix column: the proportions of the 35 taxa (closed, rows
#'     sum to one), named by the taxa's codes.}
#' }
#' @source D. Borcard and P. Legendre (1994), Environmental control and
#'   spatial structure in ecological communities: an example using oribatid
#'   mites (Acari, Oribatei), *Environmental and Ecological Statistics* 1,
#'   1-14; the data sets `mite`, `mite.env` and `mite.xy` of the R package
#'   vegan, distributed under the GNU General Public License, version 2
#'   (GPL-2). The copy here is distributed under the same licence
#'   (data-raw/make-mites.R builds it).
#' @examples
#' dim(mites$Y)
#' mean(mites$Y == 0)
#' sort(colSums(mites$Y > 0))[1:8]
#' # one logit per taxon for its absence, against the water content
#' fit <- zad_mle(mites$Y, zero_type = "component")
#' head(coef(fit, model = "zero"))
"mites"
