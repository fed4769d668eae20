// replaced by the colour table sources
