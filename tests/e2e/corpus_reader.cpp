// The labelled request corpus reader of the unit tests, for the e2e tests that
// send its requests to the daemon.
#include "../unit/corpus.cpp"
