// Does one small piece of work every minute.
function tick() {
  console.log('cronjob tick', new Date().toISOString());
}
tick();
setInterval(tick, 60 * 1000);
