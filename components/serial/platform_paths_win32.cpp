#include "platform_paths.h"

bool OneOptionPerArgument()
{
    return false;
}
