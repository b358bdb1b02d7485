// Catching what a call raises, for tests that check error classes and texts.
#pragma once

#include <functional>
#include <string>

namespace nuv::test {

// The class and message of the exception a call raised; raised stays false
// (and the texts empty) when the call returned.
struct Raised {
    bool raised = false;
    std::string className;
    std::string message;
};
Raised Catch(const std::function<void()>& f);

// The message of the exception f raised, or "(nothing raised)".
std::string MessageOf(const std::function<void()>& f);

}  // namespace nuv::test
