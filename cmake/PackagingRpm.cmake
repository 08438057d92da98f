# RPM package of the shipped launcher, made with `cpack -G RPM` in a release build tree
# (settings filled in below).
