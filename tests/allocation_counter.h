#pragma once

// Counts operator new and delete calls made on threads that switched counting on.
namespace test {
bool allocationCounting();  // false where a sanitizer owns operator new
void countAllocationsOnThisThread(bool on);
long allocationsCounted();
void resetAllocationCount();
}  // namespace test
