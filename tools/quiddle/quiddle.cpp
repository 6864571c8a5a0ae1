// quiddle: the entity preprocessor for Big5 text.

#include <array>

#include "lib/entity/entity_engine.h"

namespace {

constexpr std::array<preprocessors::LeadRange, 1> big5_leads = {{{0xA1, 0xFE}}};

constexpr preprocessors::Variant variant = {"quiddle", "quiddle (morvish ver. 4.8.4)", big5_leads};

}  // namespace

int main() { return preprocessors::run_entity_engine(variant); }
