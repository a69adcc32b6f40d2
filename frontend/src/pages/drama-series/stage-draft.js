// The series home's stage 进入写梗概: the series' first video (made when
// there is none) opened in the video editor.
import { CloudUI } from '../../frame/cloud-config.js';
import { makeVideo } from './new-video.js';

export function draftStage(home) {
  const { context } = home;

  async function doDraft(mine) {
    await home.fetchData(mine);
    home.guard(mine);
    const d = mine.data;
    let video = (d.videos || [])[0];
    if (!video) {
      const ui = CloudUI;
      const seconds = Number(ui ? ui.projectValue('drama-video', 'duration_seconds', 30) : 30) || 30;
      video = await makeVideo(d.series, d.series.title, seconds, d.characters || []);
    }
    home.guard(mine);
    await context.openVideo(video.id);
  }

  return { doDraft };
}
