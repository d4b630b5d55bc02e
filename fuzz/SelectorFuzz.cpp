// Feeds arbitrary bytes to the selector-file parser. Whatever it accepts is a list of at
// most 256 distinct names of valid syntax that parses back from its plain one-per-line
// form to the same list; every refusal is the one unsafeSelectorFile error.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/ipc/SelectorFile.h"
#include "core/model/EnvironmentVariableName.h"
#include "core/model/HushwardenError.h"

namespace {

using namespace hushwarden;

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> names;
    try {
        names = SelectorFile::parse(std::span<const unsigned char>(data, size));
    } catch (const HushwardenError& error) {
        require(error.code() == HushwardenError::Code::unsafeSelectorFile);
        return 0;
    }
    require(names.size() <= SelectorFile::maximumNames);
    require(std::set<std::string>(names.begin(), names.end()).size() == names.size());
    std::string plain;
    for (const std::string& name : names) {
        require(EnvironmentVariableName::matchesSyntax(name));
        plain += name + "\n";
    }
    require(SelectorFile::parse(plain) == names);
    return 0;
}
