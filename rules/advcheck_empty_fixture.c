/* A library that loads but exports no check entry point. */
int kx_fixture_unrelated_symbol = 1;
