namespace reelwright::app {}
