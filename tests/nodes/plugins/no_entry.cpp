// A shared library without the plug-in entry point.
extern "C" int tarnova_unrelated_function() { return 42; }
