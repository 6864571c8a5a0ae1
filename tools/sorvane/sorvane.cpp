// sorvane: the entity preprocessor for Shift_JIS text.

#include <array>

#include "lib/entity/entity_engine.h"

namespace {

// Runs the shared entity preprocessor engine with one variant that gives the program's name, its
// banner and the two Shift_JIS lead-byte ranges.
constexpr std::array<preprocessors::LeadRange, 2> shift_jis_leads = {{{0x81, 0x9F}, {0xE0, 0xEF}}};

constexpr preprocessors::Variant variant = {"sorvane", "sorvane (morvish ver. 4.8.4)",
                                            shift_jis_leads};

}  // namespace

int main() { return preprocessors::run_entity_engine(variant); }
