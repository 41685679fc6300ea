namespace vessel {}
