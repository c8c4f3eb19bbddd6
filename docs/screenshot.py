"""The README's screenshot: the page `yolo-txt check --html` writes for the bundled sample.

    .venv/bin/python docs/screenshot.py [OUT.png]

It drives the system's headless Chromium (`chromium`, `chromium-driver`) as the
browser tests do, and keeps the whole page at 1200 px wide.
"""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

ROOT = Path(__file__).resolve().parents[1]
WIDTH, MAX_HEIGHT = 1200, 8000


def main(out=ROOT / "docs" / "report.png"):
    with tempfile.TemporaryDirectory() as tmp:
        page = Path(tmp) / "report.html"
        script = Path(sys.executable).with_name("yolo-txt")
        subprocess.run(
            [script, "check", "examples/sample/data.yaml", "--html", page], cwd=ROOT, check=False, capture_output=True
        )
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for arg in ("--headless=new", "--disable-gpu", "--hide-scrollbars", f"--window-size={WIDTH},900"):
            options.add_argument(arg)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        driver = webdriver.Chrome(options=options, service=Service("/usr/bin/chromedriver"))
        try:
            driver.get(page.as_uri())
            height = driver.execute_script("return document.documentElement.scrollHeight")
            driver.set_window_size(WIDTH, min(height, MAX_HEIGHT))
            driver.save_screenshot(str(out))
        finally:
            driver.quit()
    print(out)


if __name__ == "__main__":
    main(*sys.argv[1:])
