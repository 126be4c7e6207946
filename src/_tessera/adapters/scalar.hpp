// Adapters for single values that need no connection: AsIs, Boolean, Int, Float, Decimal.
#pragma once

#include <Python.h>

#include <string_view>

#include "core/ref.hpp"

namespace tessera {

extern PyTypeObject AsIsType;
extern PyTypeObject BooleanType;
extern PyTypeObject IntType;
extern PyTypeObject FloatType;
extern PyTypeObject DecimalType;

// The literal of a number written as `text` (ASCII digits, sign, point, exponent): as
// it is, or in parentheses when negative, so that a cast written after the placeholder
// applies to the whole number ("(-5)::text", "(-32768)::int2") and a minus sign before
// it never makes the comment marker ("10 -(-5)"). New reference to bytes, or empty with
// an exception set.
Ref number_literal(std::string_view text);

// The literal of a float: its repr() as a number literal; NaN, the infinities and
// minus zero (which a numeric literal would lose) as float texts with their cast. New
// reference to bytes, or empty with an exception set.
Ref float_literal(double x);

int asis_type_ready();
int boolean_type_ready();
int int_type_ready();
int float_type_ready();
int decimal_type_ready();

}  // namespace tessera
