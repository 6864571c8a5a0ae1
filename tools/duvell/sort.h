// The sort of the distinct keys into the master index's order.
#pragma once

#include <span>

#include "tools/duvell/storage.h"

void sort_entries(std::span<store::SortEntry> entries);
