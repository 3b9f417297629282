#pragma once
// The themed widget layer in one include. See widget.hpp for options and
// ownership, theme.hpp for appearance, colour themes and scaling.
#include "ui/themed/basic.hpp"
#include "ui/themed/color.hpp"
#include "ui/themed/controls.hpp"
#include "ui/themed/font.hpp"
#include "ui/themed/image.hpp"
#include "ui/themed/inputs.hpp"
#include "ui/themed/scrollable.hpp"
#include "ui/themed/theme.hpp"
#include "ui/themed/widget.hpp"
