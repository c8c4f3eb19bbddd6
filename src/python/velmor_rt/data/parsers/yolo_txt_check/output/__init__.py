"""The writers of a check's result: the text report, the JSON, the plot and the page."""
