// USB adapters the tool knows by their product description: the line speed
// each one runs at, and whether it answers the automatic address query.
#pragma once

#include <string>

struct sAdapterRow {
    const char* description;
    int baud;
    bool addressQuery;
};

// The row whose description equals `description` exactly, first match in table
// order; null when none does.
const sAdapterRow* FindAdapter(const std::string& description);
