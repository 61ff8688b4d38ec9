// What the instrument writers remember between the datasets of this run's
// download.
#include "data/data_writers.h"

cWriterState gWriterState;
