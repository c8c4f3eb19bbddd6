"""Stand-in for the host parsers package (tests and demo only)."""
