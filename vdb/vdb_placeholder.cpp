// replaced by the grid access sources
