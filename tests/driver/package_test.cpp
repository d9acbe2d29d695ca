// The Windows package against the code: the INF installs on the hardware ID of the simulated
// ACPI device node, binds the framework version the driver is built for and gives the device
// the security descriptor the driver assigns; the kit project builds exactly the sources that
// CMake builds into the driver, and every platform header the driver includes has its kit
// counterpart in the project's include folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "driver/driver.h"
#include "platform/device_info.h"
#include "platform/wdf.h"
#include "sim/acpi.h"
#include "tests/support/pnp_fixture.h"

namespace pdctest {
namespace {

namespace fs = std::filesystem;

fs::path SourceDir() {
    const char* dir = std::getenv("PDC_SOURCE_DIR");
    EXPECT_NE(dir, nullptr) << "PDC_SOURCE_DIR is not set; run the tests through ctest";
    return dir != nullptr ? fs::path(dir) : fs::path();
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A wide text of the driver (char16_t or wchar_t, whichever WCHAR is) as narrow ASCII.
template <class Text>
std::string Narrow(const Text& text) {
    std::string out;
    for (auto c : text) {
        EXPECT_LT(static_cast<unsigned long>(c), 0x80UL) << "not ASCII";
        out.push_back(static_cast<char>(c));
    }
    return out;
}

std::string Trim(std::string_view text) {
    size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return std::string(text.substr(begin, end - begin));
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Splits at commas outside quotes; quotes are removed, fields trimmed.
std::vector<std::string> Fields(std::string_view text) {
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            fields.push_back(Trim(field));
            field.clear();
        } else {
            field.push_back(c);
        }
    }
    fields.push_back(Trim(field));
    return fields;
}

// An INF as its sections (names compared without case) of lines, comments removed.
struct Inf {
    struct Line {
        std::string Key;    // empty for a line without "="
        std::string Value;  // the whole line when Key is empty
    };
    std::map<std::string, std::vector<Line>> Sections;

    static Inf Parse(const std::string& text) {
        Inf inf;
        std::vector<Line>* section = nullptr;
        std::istringstream lines(text);
        std::string raw;
        while (std::getline(lines, raw)) {
            std::string line;
            bool quoted = false;
            for (char c : raw) {
                if (c == '"') quoted = !quoted;
                if (c == ';' && !quoted) break;
                line.push_back(c);
            }
            line = Trim(line);
            if (line.empty()) continue;
            if (line.front() == '[' && line.back() == ']') {
                section = &inf.Sections[Lower(Trim(std::string_view(line).substr(1, line.size() - 2)))];
                continue;
            }
            EXPECT_NE(section, nullptr) << "line outside a section: " << line;
            if (section == nullptr) continue;
            size_t equals = line.find('=');
            bool quotedBefore = std::count(line.begin(), line.begin() + std::min(equals, line.size()), '"') % 2 != 0;
            if (equals == std::string::npos || quotedBefore) {
                section->push_back({"", line});
            } else {
                section->push_back({Lower(Trim(line.substr(0, equals))), Trim(line.substr(equals + 1))});
            }
        }
        return inf;
    }

    const std::vector<Line>* Section(const std::string& name) const {
        auto found = Sections.find(Lower(name));
        return found == Sections.end() ? nullptr : &found->second;
    }
    // Every value of `key` in the section.
    std::vector<std::string> Values(const std::string& section, const std::string& key) const {
        std::vector<std::string> values;
        if (const auto* lines = Section(section))
            for (const Line& line : *lines)
                if (line.Key == Lower(key)) values.push_back(line.Value);
        return values;
    }
    // The one value of `key`; a failure when there is none or more than one.
    std::string Value(const std::string& section, const std::string& key) const {
        std::vector<std::string> values = Values(section, key);
        EXPECT_EQ(values.size(), 1u) << "[" << section << "] " << key;
        return values.empty() ? std::string() : values.front();
    }
};

// The models and their install sections: {install section, hardware IDs} of every device line
// of every models section the manufacturer names.
struct Model {
    std::string Install;
    std::vector<std::string> HardwareIds;
};

std::vector<Model> Models(const Inf& inf) {
    std::vector<Model> models;
    const auto* manufacturer = inf.Section("Manufacturer");
    EXPECT_NE(manufacturer, nullptr) << "no [Manufacturer] section";
    if (manufacturer == nullptr) return models;
    for (const Inf::Line& line : *manufacturer) {
        std::vector<std::string> fields = Fields(line.Value);
        // "name" alone, or "name,decoration,..." with one models section per decoration.
        std::vector<std::string> sections;
        if (fields.size() == 1) sections.push_back(fields[0]);
        for (size_t i = 1; i < fields.size(); ++i) sections.push_back(fields[0] + "." + fields[i]);
        for (const std::string& name : sections) {
            const auto* devices = inf.Section(name);
            EXPECT_NE(devices, nullptr) << "no models section [" << name << "]";
            if (devices == nullptr) continue;
            for (const Inf::Line& device : *devices) {
                std::vector<std::string> parts = Fields(device.Value);
                EXPECT_GE(parts.size(), 2u) << "device line without a hardware ID: " << device.Value;
                if (parts.size() < 2) continue;
                models.push_back({parts[0], std::vector<std::string>(parts.begin() + 1, parts.end())});
            }
        }
    }
    return models;
}

// The install section as the system picks it for an x64 system: .NTamd64, else .NT, else bare.
std::string DecoratedInstall(const Inf& inf, const std::string& install) {
    for (const char* suffix : {".NTamd64", ".NT"})
        if (inf.Section(install + suffix) != nullptr) return install + suffix;
    return install;
}

class PackageTest : public PnpTest {
protected:
    void SetUp() override {
        PnpTest::SetUp();
        root_ = SourceDir();
        inf_ = Inf::Parse(ReadFile(root_ / "windows" / "pdc.inf"));
        project_ = ReadFile(root_ / "windows" / "pdc.vcxproj");
    }

    // The one element `name` of the project (its text), a failure when it is not there once.
    std::string ProjectProperty(const std::string& name) const {
        std::regex element("<" + name + "(?:\\s[^>]*)?>([^<]*)</" + name + ">");
        std::vector<std::string> values;
        for (auto it = std::sregex_iterator(project_.begin(), project_.end(), element); it != std::sregex_iterator();
             ++it)
            values.push_back(Trim((*it)[1].str()));
        EXPECT_EQ(values.size(), 1u) << "<" << name << "> in the project";
        return values.empty() ? std::string() : values.front();
    }

    fs::path root_;
    Inf inf_;
    std::string project_;
};

TEST_F(PackageTest, InfInstallsOnTheHardwareIdOfTheSimulatedDeviceNode) {
    std::vector<Model> models = Models(inf_);
    ASSERT_FALSE(models.empty()) << "the INF names no device";
    const std::string expected = std::string("ACPI\\") + sim::AcpiNamespace::kHardwareId;
    for (const Model& model : models) {
        EXPECT_EQ(model.HardwareIds, std::vector<std::string>{expected}) << "install section " << model.Install;
        EXPECT_NE(inf_.Section(DecoratedInstall(inf_, model.Install)), nullptr)
            << "no install section for " << model.Install;
    }
}

TEST_F(PackageTest, InfBindsTheFrameworkVersionOfTheDriverAndProject) {
    std::vector<Model> models = Models(inf_);
    ASSERT_FALSE(models.empty());
    for (const Model& model : models) {
        std::string install = DecoratedInstall(inf_, model.Install);
        std::vector<std::string> kmdf = Fields(inf_.Value(install + ".Wdf", "KmdfService"));
        ASSERT_EQ(kmdf.size(), 2u) << "KmdfService = service, section";
        std::string version = inf_.Value(kmdf[1], "KmdfLibraryVersion");
        EXPECT_EQ(version, std::to_string(KMDF_VERSION_MAJOR) + "." + std::to_string(KMDF_VERSION_MINOR));

        // The framework section belongs to the service the device installs.
        std::vector<std::string> services = inf_.Values(install + ".Services", "AddService");
        ASSERT_EQ(services.size(), 1u);
        EXPECT_EQ(Lower(Fields(services[0]).at(0)), Lower(kmdf[0]));
    }
    EXPECT_EQ(ProjectProperty("KMDF_VERSION_MAJOR"), std::to_string(KMDF_VERSION_MAJOR));
    EXPECT_EQ(ProjectProperty("KMDF_VERSION_MINOR"), std::to_string(KMDF_VERSION_MINOR));
}

TEST_F(PackageTest, InfGivesTheDeviceTheSecurityTheDriverAssigns) {
    // What the driver assigns when it creates the device, and the constant it assigns.
    ASSERT_NO_FATAL_FAILURE(Add());
    const std::string assigned = Narrow(platform::GetDeviceInfo(Device()).Sddl);
    ASSERT_FALSE(assigned.empty()) << "the driver assigned no security descriptor";
    EXPECT_EQ(assigned, Narrow(std::basic_string_view(DEVICE_SDDL)));

    std::vector<Model> models = Models(inf_);
    ASSERT_FALSE(models.empty());
    for (const Model& model : models) {
        std::string install = DecoratedInstall(inf_, model.Install);
        std::vector<std::string> security;
        for (const std::string& addReg : inf_.Values(install + ".HW", "AddReg")) {
            for (const std::string& name : Fields(addReg)) {
                const auto* lines = inf_.Section(name);
                ASSERT_NE(lines, nullptr) << "no AddReg section [" << name << "]";
                for (const Inf::Line& line : *lines) {
                    std::vector<std::string> entry = Fields(line.Key.empty() ? line.Value : line.Key + "=" + line.Value);
                    // HKR,,Security,,"descriptor": the device's own security.
                    if (entry.size() == 5 && Lower(entry[0]) == "hkr" && entry[1].empty() &&
                        Lower(entry[2]) == "security")
                        security.push_back(entry[4]);
                }
            }
        }
        EXPECT_EQ(security, std::vector<std::string>{assigned}) << "install section " << install;
    }
}

// The sources of CMake's driver and common libraries, found as CMake finds them: the patterns
// of their file(GLOB ...) in CMakeLists.txt, each a folder and an extension.
std::set<std::string> CMakeDriverSources(const fs::path& root) {
    std::string lists = ReadFile(root / "CMakeLists.txt");
    std::set<std::string> sources;
    int globs = 0;
    std::regex glob(R"(file\(GLOB\s+(PDC_DRIVER_SOURCES|PDC_COMMON_SOURCES)\s+(?:CONFIGURE_DEPENDS\s+)?([^)]*)\))");
    for (auto it = std::sregex_iterator(lists.begin(), lists.end(), glob); it != std::sregex_iterator(); ++it) {
        ++globs;
        std::istringstream patterns((*it)[2].str());
        std::string pattern;
        while (patterns >> pattern) {
            std::smatch parts;
            EXPECT_TRUE(std::regex_match(pattern, parts, std::regex(R"(([A-Za-z0-9_]+)/\*(\.[A-Za-z0-9]+))")))
                << "a pattern this test does not read: " << pattern;
            if (parts.empty()) continue;
            const std::string folder = parts[1].str(), extension = parts[2].str();
            if (!fs::is_directory(root / folder)) continue;
            for (const auto& entry : fs::directory_iterator(root / folder))
                if (entry.is_regular_file() && entry.path().extension() == extension)
                    sources.insert(folder + "/" + entry.path().filename().string());
        }
    }
    EXPECT_EQ(globs, 2) << "CMakeLists.txt: the driver's and common sources' globs";
    return sources;
}

TEST_F(PackageTest, ProjectBuildsExactlyTheSourcesOfTheDriverLibrary) {
    std::set<std::string> expected = CMakeDriverSources(root_);
    ASSERT_FALSE(expected.empty());

    std::set<std::string> listed;
    std::regex compile(R"re(<ClCompile\s+Include="([^"]+)")re");
    for (auto it = std::sregex_iterator(project_.begin(), project_.end(), compile); it != std::sregex_iterator(); ++it) {
        std::string path = (*it)[1].str();
        std::replace(path.begin(), path.end(), '\\', '/');
        EXPECT_EQ(path.rfind("../", 0), 0u) << path << ": sources are named from the project's folder";
        if (path.rfind("../", 0) == 0) path.erase(0, 3);
        EXPECT_NE(path.rfind("platform/", 0), 0u) << path << " is the stand-in's";
        EXPECT_NE(path.rfind("sim/", 0), 0u) << path << " is the simulation's";
        EXPECT_TRUE(listed.insert(path).second) << path << " is listed twice";
    }
    for (const std::string& source : expected) EXPECT_TRUE(listed.count(source)) << source << " is not in the project";
    for (const std::string& source : listed) EXPECT_TRUE(expected.count(source)) << source << " is not CMake's";
}

TEST_F(PackageTest, ProjectIsAKmdfDriverForX64WithWppOnTheDriversTraceConfiguration) {
    EXPECT_EQ(ProjectProperty("DriverType"), "KMDF");
    EXPECT_EQ(ProjectProperty("ConfigurationType"), "Driver");
    EXPECT_EQ(ProjectProperty("TargetVersion"), "Windows10");
    std::regex platform(R"re(<ProjectConfiguration\s+Include="[^|"]+\|([^"]+)")re");
    int configurations = 0;
    for (auto it = std::sregex_iterator(project_.begin(), project_.end(), platform); it != std::sregex_iterator();
         ++it, ++configurations)
        EXPECT_EQ((*it)[1].str(), "x64");
    EXPECT_GT(configurations, 0);

    EXPECT_EQ(ProjectProperty("WppEnabled"), "true");
    EXPECT_EQ(ProjectProperty("WppRecorderEnabled"), "true");
    std::string scan = ProjectProperty("WppScanConfigurationData");
    const std::string here = "$(MSBuildThisFileDirectory)";
    ASSERT_EQ(scan.rfind(here, 0), 0u) << scan;
    scan.erase(0, here.size());
    std::replace(scan.begin(), scan.end(), '\\', '/');
    EXPECT_EQ(fs::weakly_canonical(root_ / "windows" / scan), fs::weakly_canonical(root_ / "common" / "trace.h"));

    std::string libraries = ProjectProperty("AdditionalDependencies");
    EXPECT_NE(Lower(libraries).find("ucmcx"), std::string::npos) << libraries;

    EXPECT_NE(project_.find("<Inf Include=\"pdc.inf\""), std::string::npos);
}

// Every platform header the driver folders include is found, in the kit build, in the project's
// include folder, where it brings in the kit's own headers and nothing of the stand-in; or it
// picks the kit's headers itself when built for Windows. The include folder holds nothing else:
// a counterpart no driver source includes would describe a driver that is not there.
TEST_F(PackageTest, EveryPlatformHeaderTheDriverIncludesHasItsKitCounterpart) {
    std::set<std::string> included;
    std::regex include(R"re(#include\s+"(platform/[^"]+)")re");
    for (const char* folder : {"chip", "mailbox", "ucm", "driver", "control", "common"}) {
        if (!fs::is_directory(root_ / folder)) continue;
        for (const auto& entry : fs::directory_iterator(root_ / folder)) {
            std::string text = ReadFile(entry.path());
            for (auto it = std::sregex_iterator(text.begin(), text.end(), include); it != std::sregex_iterator(); ++it)
                included.insert((*it)[1].str());
        }
    }
    ASSERT_FALSE(included.empty());
    std::set<std::string> counterparts;
    const fs::path kitInclude = root_ / "windows" / "include";
    for (const auto& entry : fs::recursive_directory_iterator(kitInclude))
        if (entry.is_regular_file()) counterparts.insert(fs::relative(entry.path(), kitInclude).generic_string());

    for (const std::string& header : included) {
        if (!counterparts.count(header)) {
            std::string own = ReadFile(root_ / header);
            EXPECT_TRUE(own.find("#if defined(_WIN32)") != std::string::npos || own.find("#ifdef _WIN32") != std::string::npos)
                << header << " has no counterpart in windows/include and does not pick the kit's headers itself";
            continue;
        }
        std::string text = ReadFile(kitInclude / header);
        std::regex quoted(R"re(#include\s+")re");
        EXPECT_FALSE(std::regex_search(text, quoted)) << header << " of windows/include includes a header of the tree";
    }
    for (const std::string& counterpart : counterparts)
        EXPECT_TRUE(included.count(counterpart)) << "windows/include/" << counterpart << ": no driver source includes "
                                                 << counterpart;
}

}  // namespace
}  // namespace pdctest
