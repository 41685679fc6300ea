namespace lorvex::desktop {}
