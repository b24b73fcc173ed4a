// Precompiled in place of bits/stdc++.h, which GCC's test harness
// includes ahead of every test that has no options of its own.
#include <bits/stdc++.h>
