// kavlune_peer_bench summary --results FILE: reads the results of all rounds
//   SERVER <name> <kavlune|peer> <description ...>
//   RESULT <round> <server> <metric> <value> <unit>
// and prints, per server, the median of each metric over its rounds, then per
// metric the best peer and this server's figures divided by it.
#pragma once

#include "bench_support.h"

int run_summary(const bench_support::Options& options);
