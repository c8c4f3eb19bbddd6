// Choosers of kind and split for the gallery, added by the script itself: without
// it the page shows every entry and no chooser that would do nothing. An entry
// about several splits is under each of them, as the summary table counts it.
(function () {
  const gallery = document.querySelector(".gallery");
  const entries = Array.from(gallery.querySelectorAll("figure.entry"));
  if (!entries.length) return;
  const tags = {
    kind: function (e) { return [e.dataset.kind]; },
    split: function (e) { return JSON.parse(e.dataset.splits); },
  };
  const bar = document.createElement("p");
  const choosers = Object.keys(tags).map(function (attr) {
    const counts = new Map();
    entries.forEach(function (e) {
      tags[attr](e).forEach(function (v) { counts.set(v, (counts.get(v) || 0) + 1); });
    });
    const select = document.createElement("select");
    select.add(new Option("every " + attr, ""));
    counts.forEach(function (n, v) { select.add(new Option(v + " (" + n + ")", v)); });
    select.dataset.attr = attr;
    select.addEventListener("change", apply);
    bar.append(select, " ");
    return select;
  });
  function apply() {
    entries.forEach(function (e) {
      e.hidden = choosers.some(function (s) { return s.value && !tags[s.dataset.attr](e).includes(s.value); });
    });
  }
  // A link to an entry clears the choosers before the browser follows it, so that
  // its target is shown whatever was chosen.
  document.addEventListener("click", function (event) {
    const link = event.target.closest("a[href^='#']");
    const target = link && document.getElementById(link.hash.slice(1));
    if (!target || !gallery.contains(target)) return;
    choosers.forEach(function (s) { s.value = ""; });
    apply();
  });
  gallery.before(bar);
})();
