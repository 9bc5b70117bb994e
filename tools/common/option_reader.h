#pragma once

// The command lines of the development tools: "--name value" pairs, every problem reported through one
// function that ends the program.

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

class OptionReader {
public:
    // `known` lists the options the tool takes: anything else is named as unknown, also when it comes last
    // (where it would otherwise read as a known option missing its value).
    OptionReader(int argc, char** argv, std::initializer_list<std::string_view> known,
                 std::function<void(const std::string&)> fail)
        : _argc(argc)
        , _argv(argv)
        , _known(known)
        , _fail(std::move(fail))
    {
    }

    // The next option and its value; false once all are read.
    bool next(std::string& option, const char*& value)
    {
        if (_index >= _argc) {
            return false;
        }
        option = _argv[_index++];
        if (std::find(_known.begin(), _known.end(), option) == _known.end()) {
            _fail("unknown option " + option);
        }
        if (_index >= _argc) {
            _fail("missing value for " + option);
        }
        value = _argv[_index++];
        return true;
    }

    // A whole number of at least `minimum`.
    long long number(const char* text, const std::string& option,
                     long long minimum = std::numeric_limits<long long>::min()) const
    {
        char* end = nullptr;
        const long long value = std::strtoll(text, &end, 10);
        if (*text == '\0' || *end != '\0' || value < minimum) {
            _fail(option + " needs a whole number");
        }
        return value;
    }

    void fail(const std::string& problem) const { _fail(problem); }

private:
    int _argc;
    char** _argv;
    int _index = 1;
    std::vector<std::string_view> _known;
    std::function<void(const std::string&)> _fail;
};
