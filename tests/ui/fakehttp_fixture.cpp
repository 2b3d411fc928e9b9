// The client tests' fake HTTP server, shared with the dialog tests.
#include "client/FakeHttpServer_fixture.cpp"
