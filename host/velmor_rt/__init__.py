"""Stand-in for the host package root (tests and demo only)."""
