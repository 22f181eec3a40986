# The smallest wish program with a titled window: the start-up reference.
wm title . "Minimal Wish"
