// The unit that makes the built-in plug-ins' shared precompiled header; it
// has no code of its own.
