// Every base helper at once, for files that use several of them.
#pragma once

#include "ambrel/base/numbers.hpp"
#include "ambrel/base/text.hpp"
#include "ambrel/base/log.hpp"
#include "ambrel/base/i18n.hpp"
#include "ambrel/base/paths.hpp"
#include "ambrel/base/files.hpp"
#include "ambrel/base/process.hpp"
