// The one source of the target that builds the tests' precompiled header; it holds nothing itself.
