// Placeholder until the simulated host lands.
#include "sim.h"
