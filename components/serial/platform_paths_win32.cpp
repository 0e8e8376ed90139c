#include "platform_paths.h"

bool OneOptionPerArgument()
{
    return false;
}

std::string FindNameInOtherCase(const std::string &)
{
    return "";
}
