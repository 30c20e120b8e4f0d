// The shared library is made of the static layers, taken whole; this unit
// only gives the target a source of its own, as CMake requires.
