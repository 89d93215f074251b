// kavlune_peer_bench summary --results FILE: reads the results of all rounds
//   SERVER <name> <kavlune|peer|kavlune-tls|peer-tls|limit-tls> <description ...>
//   RESULT <round> <server> <metric> <value> <unit>
// and prints, per server, the median of each metric over its rounds, then per
// metric the best peer of the same kind (plain or TLS) and this server's
// figures divided by it, and this server's TLS transfers divided by the
// machine's TLS limit.
#pragma once

#include "bench_support.h"

int run_summary(const bench_support::Options& options);
