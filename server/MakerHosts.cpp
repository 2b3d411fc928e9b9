/*
 * Defines three host-name strings, each initialized from a preprocessor macro.
 */
#include "server/HttpServerUnit.h"

std::string MakerWebHost = PELLICOT_MAKER_WEB_HOST;
std::string MakerSecondWebHost = PELLICOT_MAKER_SECOND_WEB_HOST;
std::string StatusFallbackHost = PELLICOT_STATUS_FALLBACK_HOST;
