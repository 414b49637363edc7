#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kesh::test {

// Switches the process's number locale to one whose decimal point is a comma, for as long as
// it lives. The locale is compiled on the spot from a two-character definition, so the test
// needs no installed locales; IsActive says whether that worked.
class CommaLocale {
public:
    CommaLocale() {
        char folderTemplate[] = "/tmp/kesh-comma-locale-XXXXXX";
        if (mkdtemp(folderTemplate) == nullptr)
            return;
        folder = folderTemplate;
        std::ofstream(folder / "comma.charmap") << "<code_set_name> COMMA\n<comment_char> %\n<escape_char> /\n"
                                                   "<mb_cur_max> 1\n<mb_cur_min> 1\nCHARMAP\n"
                                                   "<U002C> /x2c COMMA\n<U002E> /x2e FULL STOP\nEND CHARMAP\n";
        std::ofstream(folder / "comma.source") << "comment_char %\nescape_char /\nLC_NUMERIC\n"
                                                  "decimal_point \"<U002C>\"\nthousands_sep \"<U002E>\"\n"
                                                  "grouping 3;3\nEND LC_NUMERIC\n";
        // -c: the definition leaves out every other category on purpose.
        std::string const command = "localedef -c -i '" + (folder / "comma.source").string() + "' -f '" +
                                    (folder / "comma.charmap").string() + "' '" + (folder / "comma").string() +
                                    "' >/dev/null 2>&1";
        std::system(command.c_str());
        setenv("LOCPATH", folder.c_str(), 1);
        if (std::setlocale(LC_NUMERIC, "comma") == nullptr)
            return;
        char text[16];
        std::snprintf(text, sizeof(text), "%.1f", 0.5);
        active = std::string(text) == "0,5";
    }
    ~CommaLocale() {
        std::setlocale(LC_NUMERIC, "C");
        unsetenv("LOCPATH");
        std::error_code ignored;
        if (!folder.empty())
            std::filesystem::remove_all(folder, ignored);
    }
    CommaLocale(CommaLocale const&) = delete;
    CommaLocale& operator=(CommaLocale const&) = delete;

    bool IsActive() const { return active; }

private:
    std::filesystem::path folder;
    bool active = false;
};

}  // namespace kesh::test
