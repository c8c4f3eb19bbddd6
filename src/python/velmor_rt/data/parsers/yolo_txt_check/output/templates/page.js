// Choosers of kind and split for the gallery, added by the script itself: without
// it the page shows every entry and no chooser that would do nothing.
(function () {
  const gallery = document.querySelector(".gallery");
  const entries = Array.from(gallery.querySelectorAll("figure.entry"));
  if (!entries.length) return;
  const bar = document.createElement("p");
  const choosers = ["kind", "split"].map(function (attr) {
    const select = document.createElement("select");
    select.add(new Option("every " + attr, ""));
    new Set(entries.map(function (e) { return e.dataset[attr]; })).forEach(function (v) {
      if (v) select.add(new Option(v, v));
    });
    select.dataset.attr = attr;
    select.addEventListener("change", apply);
    bar.append(select, " ");
    return select;
  });
  function apply() {
    entries.forEach(function (e) {
      e.hidden = choosers.some(function (s) { return s.value && e.dataset[s.dataset.attr] !== s.value; });
    });
  }
  gallery.before(bar);
})();
