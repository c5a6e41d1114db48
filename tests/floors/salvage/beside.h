// A header the one beside it includes by its bare name.
#pragma once
