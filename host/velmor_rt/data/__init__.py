"""Stand-in for the host data package (tests and demo only)."""
