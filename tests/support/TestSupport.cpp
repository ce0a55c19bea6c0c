// Anchor of the test-support library; the fixtures live in their own units.
