// Compiled only so that the test framework's precompiled headers have a target to belong to.
