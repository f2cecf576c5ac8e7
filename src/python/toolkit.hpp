// The binding toolkit every class shares: the guard, borrow flags, instances, arguments and results.
#pragma once

#include "python/arguments.hpp"
#include "python/borrow.hpp"
#include "python/guard.hpp"
#include "python/object.hpp"
#include "python/results.hpp"
