// The HTTP interface's page names every row of the handler's parameter
// table, and nothing else, in its parameter table: a row added to the code
// without its line in the page (or the other way round) fails here.
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

#include "service/parameter_table.h"

namespace {

// Where CMake says the page is (tests/CMakeLists.txt).
constexpr char kDoc[] = PTZ_HTTP_INTERFACE_DOC;
constexpr char kSection[] = "## Parameters";

std::string Trim(const std::string &text)
{
    const char *blank = " \t`";
    size_t first = text.find_first_not_of(blank);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

// The first cell of each line of a Markdown table, header row first.
std::vector<std::string> FirstColumn(const std::vector<std::string> &table)
{
    std::vector<std::string> cells;
    for (const std::string &line : table) {
        size_t end = line.find('|', 1);
        cells.push_back(Trim(line.substr(1, end == std::string::npos ? std::string::npos : end - 1)));
    }
    return cells;
}

// The lines of the first table after the section's heading.
std::vector<std::string> SectionTable(std::istream &doc)
{
    std::vector<std::string> table;
    std::string line;
    bool inSection = false;
    while (std::getline(doc, line)) {
        if (!inSection) {
            inSection = line == kSection;
            continue;
        }
        if (line.rfind("#", 0) == 0 && table.empty()) break; // the next heading: no table
        if (line.rfind("|", 0) == 0) {
            table.push_back(line);
        } else if (!table.empty()) {
            break;
        }
    }
    return table;
}

class ParameterTableDoc : public testing::Test {
protected:
    void SetUp() override
    {
        std::ifstream doc(kDoc);
        ASSERT_TRUE(doc) << "cannot read " << kDoc;
        std::vector<std::string> column = FirstColumn(SectionTable(doc));
        // Header, the line under it, and at least one parameter.
        ASSERT_GE(column.size(), 3u) << kDoc << ": no table under \"" << kSection << "\"";
        ASSERT_EQ(column[0], "name") << kDoc << ": the table under \"" << kSection << "\" is not the parameter table";
        names.insert(column.begin() + 2, column.end());
    }

    std::set<std::string> names;
};

TEST_F(ParameterTableDoc, EveryRowOfTheTableIsInTheDoc)
{
    for (const SdkDefine &row : allSDKdefine)
        EXPECT_EQ(names.count(row.caName), 1u) << "allSDKdefine row \"" << row.caName << "\" is missing from the parameter table of " << kDoc;
}

TEST_F(ParameterTableDoc, EveryParameterOfTheDocIsARow)
{
    for (const std::string &name : names) {
        bool found = false;
        for (const SdkDefine &row : allSDKdefine) found = found || name == row.caName;
        EXPECT_TRUE(found) << kDoc << " names \"" << name << "\", which allSDKdefine has no row for";
    }
}

} // namespace
