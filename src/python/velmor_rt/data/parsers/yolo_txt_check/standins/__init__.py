"""The checker's stand-ins for what the parse imports of the host package, laid
out as the host's `velmor_rt.data` (`labelspace`, `schema`, `parsers.dispatch`),
for a checker installed without the host. They are never bound to the host's
names: `parsers` loads the parse's own modules a second time, here, and their
relative imports find these (see `..parsers`)."""
