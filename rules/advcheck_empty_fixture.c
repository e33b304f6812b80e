/* A library that loads but exports no check entry point. The contract is
 * included all the same: declaring the entry points defines none. */
#include "rules/advcheck_abi.h"

int kx_fixture_unrelated_symbol = 1;
