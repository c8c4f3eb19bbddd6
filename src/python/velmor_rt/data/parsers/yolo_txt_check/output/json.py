"""The JSON report: one object on stdout, for scripts."""

import json
import sys


def print_json(report):
    json.dump(report.json(), sys.stdout, indent=2)
    print()
