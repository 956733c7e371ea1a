// The checks every settings table must pass: each section and key is listed
// once, each default lies within its row's bounds, and without a
// configuration every row answers its default.
#pragma once

#include "foundation/config/CSettingsReader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <utility>

template <size_t N> void CheckSettingTable(const SettingRow* const (&rows)[N])
{
    std::set<std::pair<std::string, std::string>> seen;
    const CSettingsReader defaults(nullptr);
    for (const SettingRow* row : rows)
    {
        ASSERT_NE(row, nullptr);
        const std::string name = std::string(row->section) + "/" + row->key;
        EXPECT_TRUE(seen.emplace(row->section, row->key).second) << name << " listed twice";
        switch (row->kind)
        {
        case SettingKind::Number:
        case SettingKind::Switch:
            EXPECT_GE(row->number, row->minimum) << name;
            EXPECT_LE(row->number, row->maximum) << name;
            EXPECT_EQ(defaults.Number(*row), row->number) << name;
            break;
        case SettingKind::Text:
            ASSERT_NE(row->text, nullptr) << name;
            EXPECT_LT(std::strlen(row->text), row->room) << name;
            EXPECT_LE(static_cast<int64_t>(std::strlen(row->text)), row->maximum) << name;
            EXPECT_EQ(defaults.Text(*row), row->text) << name;
            break;
        case SettingKind::Programs:
        case SettingKind::ProgramSwitch:
            ASSERT_NE(row->text, nullptr) << name;
            EXPECT_LT(std::strlen(row->text), row->room) << name;
            break;
        }
    }
}
