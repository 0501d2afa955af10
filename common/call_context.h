#pragma once
// The id of the bridge call a thread works for, so a question asked deep inside an operation
// (or on a helper thread it started) can say which call it belongs to.
namespace pennoak::bridge {
inline thread_local long long current_call = 0;
}
