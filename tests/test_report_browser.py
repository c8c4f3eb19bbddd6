"""The `--html` page as a browser shows it: headless Chromium driven by Selenium.

The browser is the system's (`chromium`, `chromium-driver`); CI installs it, and
there a missing browser fails these tests rather than skipping them."""

import json
import os
import shutil

import pytest
from conftest import SANITIZED, make_dataset
from report_cases import BOXES, GALLERY, check, make_export, render
from report_cases import page as page_of
from test_cli import run
from test_escaping import table_of

CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")


def unavailable(reason):
    if os.environ.get("CI") == "true":
        pytest.fail(f"{reason}; CI runs the browser tests")
    pytest.skip(reason)


@pytest.fixture(scope="module")
def start_browser():
    """A factory of headless browsers, with or without JavaScript; all quit at the end."""
    if SANITIZED:
        pytest.skip("the browser would inherit the sanitizer runtime")
    if not (CHROMIUM and CHROMEDRIVER):
        unavailable("no chromium or chromedriver on the PATH")
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        unavailable("selenium is not installed")
    started = []

    def start(javascript=True):
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for arg in ("--headless=new", "--disable-gpu", "--window-size=1000,700"):
            options.add_argument(arg)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # the sandbox refuses to run as root
        if not javascript:
            options.add_experimental_option("prefs", {"profile.managed_default_content_settings.javascript": 2})
        options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        driver = webdriver.Chrome(options=options, service=Service(CHROMEDRIVER, env=env))
        started.append(driver)
        return driver

    yield start
    for driver in started:
        driver.quit()


@pytest.fixture(scope="module")
def page(tmp_path_factory):
    root = tmp_path_factory.mktemp("report")
    path = root / "report.html"
    path.write_text(render(make_export(root / "export")), encoding="utf-8")
    return path.as_uri()


@pytest.fixture(scope="module")
def browser(start_browser, page):
    driver = start_browser()
    driver.get(page)
    return driver


def test_the_page_loads_with_no_console_error_and_no_network_request(browser, page):
    errors = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]
    assert errors == []
    requested = []
    for entry in browser.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent":
            requested.append(message["params"]["request"]["url"])
    assert page in requested
    assert [url for url in requested if url != page and not url.startswith("data:")] == []


def test_every_thumbnail_has_decoded_placeholders_included(browser):
    sizes = browser.execute_async_script(
        """
        const done = arguments[arguments.length - 1];
        const out = [];
        for (const image of document.querySelectorAll("defs image")) {
            try {
                const bitmap = await createImageBitmap(image);
                out.push([image.id, bitmap.width, bitmap.height]);
            } catch (e) {
                out.push([image.id, 0, String(e)]);
            }
        }
        const used = [...document.querySelectorAll("svg.pic use")].map((u) => u.getAttribute("href").slice(1));
        done({sizes: out, used: used});
        """
    )
    ids = {image_id for image_id, _, _ in sizes["sizes"]}
    assert [s for s in sizes["sizes"] if not s[1] > 0] == []
    assert "placeholder" in ids and set(sizes["used"]) <= ids and "placeholder" in sizes["used"]


def shown_entries(driver):
    return driver.execute_script(
        """
        const name = (svg) => svg.dataset.path.split("/").pop();
        return [...document.querySelectorAll(".gallery figure.entry")].filter((e) => e.offsetParent !== null)
            .map((e) => [e.dataset.kind, [...e.querySelectorAll("svg.pic")].map(name)]);
        """
    )


def test_the_gallery_holds_every_entry_in_walk_order(browser):
    assert shown_entries(browser) == [[kind, images] for kind, images in GALLERY]


def test_each_drawn_box_sits_where_the_scaled_box_is(browser):
    drawn = browser.execute_script(
        """
        return [...document.querySelectorAll("svg.pic")].map((svg) => {
            const at = svg.getBoundingClientRect();
            return [svg.dataset.path.split("/").pop(), at.width, at.height,
                    [...svg.querySelectorAll("rect")].map((r) => {
                        const b = r.getBoundingClientRect();
                        return [b.left - at.left, b.top - at.top, b.right - at.left, b.bottom - at.top,
                                r.classList.contains("marked")];
                    })];
        });
        """
    )
    sizes = {"a.png": (100, 80), "b.png": (200, 100), "c.png": (100, 100), "e.png": (60, 60), "v.png": (80, 80)}
    checked = 0
    for name, width, height, rects in drawn:
        boxes = list(dict.fromkeys(BOXES.get(name, [])))  # a box drawn by several lines once
        assert len(rects) == len(boxes), name
        for (x1, y1, x2, y2, _), box in zip(rects, boxes, strict=True):
            sx, sy = width / sizes[name][0], height / sizes[name][1]
            expected = (box[0] * sx, box[1] * sy, box[2] * sx, box[3] * sy)
            assert max(abs(a - b) for a, b in zip((x1, y1, x2, y2), expected, strict=True)) <= 1, name
            checked += 1
    assert checked >= sum(len(set(b)) for b in BOXES.values())
    # The boxes a finding concerns are the ones highlighted in its entry.
    marked = {name: [r[4] for r in rects] for name, _, _, rects in drawn[:3]}
    assert marked == {"a.png": [True], "b.png": [True], "c.png": [True]}


def test_a_link_from_an_entry_scrolls_to_its_picture(browser, page):
    from selenium.webdriver.common.by import By

    browser.get(page)
    assert browser.execute_script("return window.scrollY") == 0
    link = browser.find_element(By.PARTIAL_LINK_TEXT, "c.txt:1: clamped-box")
    target = link.get_attribute("href").split("#", 1)[1]
    link.click()
    top, kind = browser.execute_script(
        "const e = document.getElementById(arguments[0]); return [e.getBoundingClientRect().top, e.dataset.kind];",
        target,
    )
    assert kind == "clamped-box"
    assert abs(top) <= 1 and browser.execute_script("return window.scrollY") > 0


def test_without_javascript_the_page_shows_everything(start_browser, page):
    driver = start_browser(javascript=False)
    driver.get(page)
    assert shown_entries(driver) == [[kind, images] for kind, images in GALLERY]
    visible = driver.execute_script(
        "return [...document.querySelectorAll('h2, svg.pic, table.shares, figure.heat')]"
        ".filter((e) => e.getBoundingClientRect().height > 0).length"
    )
    total = driver.execute_script("return document.querySelectorAll('h2, svg.pic, table.shares, figure.heat').length")
    assert visible == total > 0
    # No chooser without the script that would make it work.
    assert driver.execute_script("return document.querySelectorAll('select').length") == 0


def test_the_choosers_show_one_kind_or_one_split(browser, page):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select

    browser.get(page)
    kind, split = (Select(s) for s in browser.find_elements(By.TAG_NAME, "select"))
    kind.select_by_value("problem")
    assert shown_entries(browser) == [[k, i] for k, i in GALLERY if k == "problem"]
    split.select_by_value("val")
    assert shown_entries(browser) == [["problem", ["v.png"]]]
    kind.select_by_value("")
    split.select_by_value("")
    assert len(shown_entries(browser)) == len(GALLERY)


def test_the_kind_chooser_offers_a_kind_known_only_to_the_registry(start_browser, tmp_path, monkeypatch):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select

    from velmor_rt.data.parsers.yolo_txt_check.findings import REGISTRY, Kind
    from velmor_rt.data.parsers.yolo_txt_check.model import Finding

    def every_image(ctx, walked):
        for k, rec in enumerate(walked.records):
            yield (k, 0), Finding("seen", rec.image_path, None, "seen")

    monkeypatch.setitem(REGISTRY, "seen", Kind("seen", "every image", frozenset(), "split", every_image))
    path = tmp_path / "report.html"
    path.write_text(page_of(check(make_export(tmp_path / "export"), ["train", "val"])), encoding="utf-8")
    driver = start_browser()
    driver.get(path.as_uri())
    kind = Select(driver.find_elements(By.TAG_NAME, "select")[0])
    assert "seen" in [option.get_attribute("value") for option in kind.options]
    kind.select_by_value("seen")
    assert len(shown_entries(driver)) == len("abcefghvw")  # every image that decoded


# Class names and a file name that are markup, or hold control characters.
HOSTILE_NAMES = ["n\0ul\x1b[2J", "<script>window.injected = 1</script>", '"><img src=x onerror="window.injected = 2">']
HOSTILE_FILE = "<img src=x onerror=window.injected=3>\x1b[1A.txt"


def test_names_that_are_markup_or_control_characters_show_as_their_escaped_text(start_browser, tmp_path):
    boxes = "".join(f"{k} 0.5 0.5 0.{k + 2} 0.{k + 2}\n" for k in range(len(HOSTILE_NAMES)))
    files = {"train/images/a.png": (10, 10), "train/labels/a.txt": boxes, f"train/labels/{HOSTILE_FILE}": ""}
    yaml_path = make_dataset(tmp_path, files, {"train": "train/images", "names": HOSTILE_NAMES})
    page = tmp_path / "report.html"
    code, out, err = run("check", yaml_path, "--html", page)
    assert (code, err) == (0, "")
    driver = start_browser()
    driver.get(page.as_uri())
    seen = driver.execute_script(
        """
        const texts = (selector) => [...document.querySelectorAll(selector)].map((e) => e.textContent);
        return {
            injected: window.injected === undefined ? null : window.injected,
            scripts: document.scripts.length,
            images: document.querySelectorAll("img").length,
            table: document.querySelector("pre").textContent,
            classes: texts("table.shares td:first-child"),
            samples: texts("#samples ~ h3"),
            entries: texts("li"),
        };
        """
    )
    assert (seen["injected"], seen["scripts"], seen["images"]) == (None, 1, 0)
    shown = [HOSTILE_NAMES[2], HOSTILE_NAMES[1], r"n\x00ul\x1b[2J"]  # sorted by name
    assert seen["classes"] == seen["samples"] == shown
    assert seen["table"].splitlines() == table_of(out.splitlines())
    orphan = r"<img src=x onerror=window.injected=3>\x1b[1A"
    assert any(f"/{orphan}.txt: no image named {orphan}.*" in e for e in seen["entries"])


def test_a_link_clears_the_choosers_and_shows_its_target(browser, page):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select

    browser.get(page)
    kind, split = (Select(s) for s in browser.find_elements(By.TAG_NAME, "select"))
    kind.select_by_value("problem")
    split.select_by_value("val")
    link = browser.find_element(By.PARTIAL_LINK_TEXT, "c.txt:1: clamped-box")
    target = link.get_attribute("href").split("#", 1)[1]
    link.click()
    shown, top = browser.execute_script(
        "const e = document.getElementById(arguments[0]);"
        "return [e.offsetParent !== null, e.getBoundingClientRect().top];",
        target,
    )
    assert (shown, abs(top) <= 1) == (True, True)
    assert [s.first_selected_option.get_attribute("value") for s in (kind, split)] == ["", ""]
    assert len(shown_entries(browser)) == len(GALLERY)


def test_an_entry_across_splits_is_under_each_of_them(browser, page):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select

    browser.get(page)
    split = Select(browser.find_elements(By.TAG_NAME, "select")[1])
    # Each split's count is that of the entries under it, the copies across splits in both.
    per_split = {
        "train": [e for e in GALLERY if e[1] != ["v.png"]],
        "val": [e for e in GALLERY if "w.png" in e[1] or e[1] == ["v.png"]],
    }
    assert [o.text for o in split.options] == ["every split"] + [f"{s} ({len(e)})" for s, e in per_split.items()]
    for name, expected in per_split.items():
        split.select_by_value(name)
        assert shown_entries(browser) == [[kind, images] for kind, images in expected]
    caption = browser.find_element(By.CSS_SELECTOR, "figure.entry[data-kind='cross-split-duplicate'] figcaption")
    assert caption.text.startswith("cross-split-duplicate (train, val): train/images/f.png: also in val")


@pytest.fixture
def wide_browser(start_browser, page):
    driver = start_browser()
    driver.set_window_size(1400, 900)
    driver.get(page)
    yield driver
    driver.set_window_size(1000, 700)


def test_at_1400_pixels_the_gallery_is_a_grid_of_three_columns_or_more(wide_browser):
    cards = wide_browser.execute_script(
        """
        return [...document.querySelectorAll(".gallery figure.entry")].map((e) => {
            const r = e.getBoundingClientRect();
            return [r.left, r.top, r.right, r.bottom];
        });
        """
    )
    width = wide_browser.execute_script("return [document.documentElement.scrollWidth, window.innerWidth]")
    assert len({round(left) for left, _, _, _ in cards}) >= 3
    assert width[0] <= width[1]  # nothing wider than the window
    for k, a in enumerate(cards):
        for b in cards[k + 1 :]:
            assert a[2] <= b[0] or b[2] <= a[0] or a[3] <= b[1] or b[3] <= a[1], (a, b)


@pytest.mark.parametrize("width", [1000, 1400])
def test_captions_break_between_words(start_browser, page, width):
    """Between words, or after a hyphen within one; a kind's name not at all."""
    driver = start_browser()
    driver.set_window_size(width, 900)
    driver.get(page)
    lines, broken = driver.execute_script(
        """
        const tops = (range) => new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
        let lines = 0;
        const broken = [];
        for (const caption of document.querySelectorAll(".gallery figcaption, #samples figcaption")) {
            const whole = document.createRange();
            whole.selectNodeContents(caption);
            lines = Math.max(lines, tops(whole));
            const walker = document.createTreeWalker(caption, NodeFilter.SHOW_TEXT);
            for (let node = walker.nextNode(); node; node = walker.nextNode()) {
                // A break after a hyphen falls between the parts of a word, as in a file name.
                const whole_word = node.parentElement.classList.contains("kind");
                for (const word of node.data.matchAll(whole_word ? /\\S+/g : /[^\\s-]+-*/g)) {
                    const range = document.createRange();
                    range.setStart(node, word.index);
                    range.setEnd(node, word.index + word[0].length);
                    if (tops(range) > 1) broken.push(word[0]);
                }
            }
        }
        return [lines, broken];
        """
    )
    assert lines > 1 and broken == []


HOSTILE_SPLIT = "t'r<script>window.injected = 4</script>\x1b[2J"


def test_a_split_name_that_is_markup_shows_as_its_escaped_text_in_the_chooser(start_browser, tmp_path):
    files = {"train/images/a.png": (10, 10), "train/labels/a.txt": "0 0.9 0.5 0.4 0.4\n"}
    yaml_path = make_dataset(tmp_path, files, {HOSTILE_SPLIT: "train/images", "names": ["cat"]})
    page = tmp_path / "report.html"
    code, _, err = run("check", yaml_path, HOSTILE_SPLIT, "--html", page)
    assert (code, err) == (0, "")
    driver = start_browser()
    driver.get(page.as_uri())
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select

    assert driver.execute_script("return [window.injected === undefined, document.scripts.length]") == [True, 1]
    split = Select(driver.find_elements(By.TAG_NAME, "select")[1])
    shown = "t'r<script>window.injected = 4</script>\\x1b[2J"
    assert [o.text for o in split.options] == ["every split", f"{shown} (1)"]
    split.select_by_index(1)
    assert shown_entries(driver) == [["clamped-box", ["a.png"]]]
