// The binding toolkit every class shares: the guard, borrow flags, instances, arguments and results.
#pragma once

#include "arguments.hpp"
#include "borrow.hpp"
#include "guard.hpp"
#include "object.hpp"
#include "results.hpp"
